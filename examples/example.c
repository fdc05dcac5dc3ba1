/* Example: print the library version, list the USB cameras, then open the virtual camera B274, grab a few
   frames from it, write the last one as a colour image (binary PPM) and close it.
   Usage: tq_example [image path]   (default: b274.ppm in the working directory) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tqcam/kv.h>

enum { kFrames = 3, kExposureUs = 5000, kFieldWaitMs = 2000 };

/* Writes a BGR bitmap (3 bytes a pixel, lines of `stride` pixels) as a binary PPM: 0, or -1. */
static int write_ppm(const char* path, const KVGETBITMAP* bitmap) {
    FILE* out = fopen(path, "wb");
    if (!out) return -1;
    int ok = fprintf(out, "P6\n%u %u\n255\n", (unsigned)bitmap->dwWidth, (unsigned)bitmap->dwHeight) > 0;
    unsigned char* row = malloc((size_t)bitmap->dwWidth * 3);
    ok = ok && row != NULL;
    for (uint32_t y = 0; ok && y < bitmap->dwHeight; ++y) {
        const unsigned char* bgr = (const unsigned char*)bitmap->pData + (size_t)y * bitmap->dwStride * 3;
        for (uint32_t x = 0; x < bitmap->dwWidth; ++x) {
            row[3 * x] = bgr[3 * x + 2];
            row[3 * x + 1] = bgr[3 * x + 1];
            row[3 * x + 2] = bgr[3 * x];
        }
        ok = fwrite(row, 3, bitmap->dwWidth, out) == bitmap->dwWidth;
    }
    free(row);
    if (fclose(out) != 0) ok = 0;
    return ok ? 0 : -1;
}

/* Takes fields until `count` complete frames have been merged; 0 or the failing status. */
static int grab(void* camera, int count) {
    int frames = 0;
    while (frames < count) {
        FLD* field = NULL;
        int rc = kvWaitForField(camera, kFieldWaitMs);
        if (rc == KV_SUCCESS) rc = kvAcquireField(camera, &field);
        if (rc == KV_ERR_NO_DATA) continue;
        if (rc == KV_SUCCESS) rc = kvUpdateFrame(camera, field);
        if (rc != KV_SUCCESS) return rc;
        if (kvIsFrameComplete(camera) == 1) ++frames;
    }
    return KV_SUCCESS;
}

/* Grabs frames from the open camera and writes the last one to `path`; 0 or the failing status. */
static int capture(void* camera, const char* path) {
    int rc = kvInitializeHardware(camera);
    if (rc != KV_SUCCESS) return fprintf(stderr, "kvInitializeHardware failed: %d\n", rc), rc;
    rc = kvSetMode(camera, kExposureUs, 0, 0, 0, 0, 0);
    if (rc != KV_SUCCESS) return fprintf(stderr, "kvSetMode failed: %d\n", rc), rc;
    rc = kvStartAcquisition(camera);
    if (rc != KV_SUCCESS) return fprintf(stderr, "kvStartAcquisition failed: %d\n", rc), rc;

    KVGETBITMAP bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    rc = grab(camera, kFrames);
    if (rc != KV_SUCCESS) fprintf(stderr, "grabbing frames failed: %d\n", rc);
    if (rc == KV_SUCCESS) {
        KVFILTER filter;
        kvGetFilter(camera, &filter);
        filter.format = 1; /* colour */
        filter.bits = 8;
        rc = kvSetupFilter(camera, &filter);
        if (rc == KV_SUCCESS) rc = kvSetBitmapFormat(camera, 1); /* BGR */
        if (rc == KV_SUCCESS) rc = kvProcessFrame(camera);
        if (rc != KV_SUCCESS) fprintf(stderr, "processing the frame failed: %d\n", rc);
    }
    if (rc == KV_SUCCESS) {
        KVGETBITMAPOPT options = {0, 0, 0, 1};
        rc = kvRetrieveBitmapAdv(camera, &bitmap, &options);
        if (rc != KV_SUCCESS) fprintf(stderr, "kvRetrieveBitmapAdv failed: %d\n", rc);
    }
    if (rc == KV_SUCCESS) {
        printf("frame %u: %u x %u pixels, %u bytes a pixel\n", (unsigned)bitmap.dwFrame, (unsigned)bitmap.dwWidth,
               (unsigned)bitmap.dwHeight, (unsigned)bitmap.dwBytesPerPixel);
        if (write_ppm(path, &bitmap) != 0) {
            fprintf(stderr, "writing %s failed\n", path);
            rc = KV_ERR_INVALID_ARG;
        } else {
            printf("image: %s\n", path);
        }
    }
    kvFreeBitmap(camera, &bitmap.pData);
    int stopped = kvStopAcquisition(camera);
    printf("stopped: %d\n", stopped);
    return rc != KV_SUCCESS ? rc : stopped;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "b274.ppm";
    uint32_t version = 0;
    if (kvGetDLLVersion(&version) != KV_SUCCESS) {
        fprintf(stderr, "kvGetDLLVersion failed\n");
        return 1;
    }
    printf("tqcam %u.%02u.%02u (0x%08X)\n", (unsigned)(version >> 24), (unsigned)((version >> 16) & 0xFF),
           (unsigned)(version & 0xFF), (unsigned)version);

    uint32_t count = 0;
    int rc = kvGetNumberDevices(NULL, &count);
    printf("USB cameras: %u (status %d)\n", (unsigned)count, rc);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t serial = 0, kind = 0;
        kvGetDevice(i, &serial);
        kvGetModelFamilyById(i, &kind);
        printf("  #%u serial %08X on %s\n", (unsigned)i, (unsigned)serial, kind == 5 ? "USB 3.0" : "USB 2.0");
    }

    void* camera = KV_NO_DEVICE;
    rc = kvInitialize("B274", 0x800080, &camera);
    if (rc != KV_SUCCESS) {
        fprintf(stderr, "opening the virtual camera B274 failed: %d\n", rc);
        return 1;
    }
    uint32_t model = 0, serial = 0;
    char name[64] = "";
    kvGetModelName(camera, &model);
    kvGetSerialNumber(camera, &serial);
    kvGetDeviceName(camera, name, sizeof name);
    printf("virtual camera: model %c%c%c%c, serial %08X, name \"%s\", %s\n", (char)(model & 0xFF),
           (char)((model >> 8) & 0xFF), (char)((model >> 16) & 0xFF), (char)(model >> 24), (unsigned)serial, name,
           kvIsDeviceExist(camera) == 0 ? "present" : "gone");
    int captured = capture(camera, path);
    rc = kvUninitialize(camera);
    printf("closed: %d\n", rc);
    return rc == KV_SUCCESS && captured == KV_SUCCESS ? 0 : 1;
}
