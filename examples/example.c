/* Example: print the library version, list the USB cameras (kind, serial, model), then open one, grab a few
   frames from it, write the last one as a colour image (binary PPM) and close it. The camera is the one whose
   serial (hexadecimal) is given, else the first KF9P or KF9J listed, else the virtual camera B274.
   Usage: tq_example [serial] [image path]   (default: <model>.ppm in the working directory) */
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

/* The four characters of a model code. */
static void model_text(uint32_t model, char text[5]) {
    for (int i = 0; i < 4; ++i)
        text[i] = (char)((model >> (8 * i)) & 0xFF);
    text[4] = '\0';
}

/* The model code of a listed USB camera, read by opening it; 0 when it does not open. */
static uint32_t listed_model(uint32_t serial) {
    void* camera = KV_NO_DEVICE;
    uint32_t model = 0;
    if (kvInitialize(NULL, serial, &camera) != KV_SUCCESS) return 0;
    if (kvGetModelName(camera, &model) != KV_SUCCESS) model = 0;
    kvUninitialize(camera);
    return model;
}

int main(int argc, char** argv) {
    uint32_t wanted = 0;
    int have_wanted = 0;
    if (argc > 1 && argv[1][0] != '\0') {
        char* end = NULL;
        wanted = (uint32_t)strtoul(argv[1], &end, 16);
        if (!end || *end != '\0') {
            fprintf(stderr, "not a serial number: %s\n", argv[1]);
            return 2;
        }
        have_wanted = 1;
    }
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
    uint32_t chosen = 0;
    int found = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t serial = 0, kind = 0;
        kvGetDevice(i, &serial);
        kvGetModelFamilyById(i, &kind);
        char text[5];
        const uint32_t listed = listed_model(serial);
        model_text(listed, text);
        printf("  #%u serial %08X on %s, model %s\n", (unsigned)i, (unsigned)serial, kind == 5 ? "USB 3.0" : "USB 2.0",
               listed ? text : "unknown");
        const int kf = strcmp(text, "KF9P") == 0 || strcmp(text, "KF9J") == 0;
        if (!found && (have_wanted ? serial == wanted : kf)) {
            chosen = serial;
            found = 1;
        }
    }
    if (have_wanted && !found) {
        fprintf(stderr, "no camera with serial %08X\n", (unsigned)wanted);
        return 1;
    }

    void* camera = KV_NO_DEVICE;
    rc = found ? kvInitialize(NULL, chosen, &camera) : kvInitialize("B274", 0x800080, &camera);
    if (rc != KV_SUCCESS) {
        fprintf(stderr, "opening the camera failed: %d\n", rc);
        return 1;
    }
    uint32_t model = 0, serial = 0;
    char name[64] = "";
    kvGetModelName(camera, &model);
    kvGetSerialNumber(camera, &serial);
    kvGetDeviceName(camera, name, sizeof name);
    char text[5];
    model_text(model, text);
    printf("%s camera: model %s, serial %08X, name \"%s\", %s\n", found ? "USB" : "virtual", text, (unsigned)serial,
           name, kvIsDeviceExist(camera) == 0 ? "present" : "gone");
    char default_path[16];
    snprintf(default_path, sizeof default_path, "%s.ppm", text);
    const char* path = argc > 2 ? argv[2] : default_path;
    int captured = capture(camera, path);
    rc = kvUninitialize(camera);
    printf("closed: %d\n", rc);
    return rc == KV_SUCCESS && captured == KV_SUCCESS ? 0 : 1;
}
