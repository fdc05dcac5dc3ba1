/* Example of the tq interface, the quick start (quick_start.c) grown a little: list the cameras, open one, set
   exposure, gain and the image format by name and read them back, take a colour (BGR) and a grey image, write
   them as binary PPM and PGM, and close the camera.
   The camera is the one whose serial (hexadecimal, as "device_sn" shows it) is given, else the first KF9P
   listed, else the first camera. Any failure ends the program with a non-zero status.
   Usage: tq_example [serial]   (writes bgr.ppm and mono.pgm in the working directory) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tqcam/kv.h>
#include <tqcam/tq.h>

enum { kExposureUs = 5000, kImageWaitMs = 5000 };
static const float kGainDb = 2.0f;

/* Writes an 8-bit image of `channels` (1: grey, PGM; 3: BGR turned RGB, PPM); 0, or -1. */
static int write_pnm(const char* path, const TQ_IMG* img, int channels) {
    FILE* out = fopen(path, "wb");
    if (!out) return -1;
    int ok = fprintf(out, "P%c\n%u %u\n255\n", channels == 3 ? '6' : '5', (unsigned)img->width,
                     (unsigned)img->height) > 0;
    const size_t line = (size_t)img->width * channels;
    unsigned char* row = malloc(line);
    ok = ok && row != NULL;
    for (uint32_t y = 0; ok && y < img->height; ++y) {
        const unsigned char* in = (const unsigned char*)img->bp + (size_t)y * line;
        memcpy(row, in, line);
        for (size_t x = 0; channels == 3 && x < line; x += 3) {
            row[x] = in[x + 2];
            row[x + 2] = in[x];
        }
        ok = fwrite(row, 1, line, out) == line;
    }
    free(row);
    if (fclose(out) != 0) ok = 0;
    return ok ? 0 : -1;
}

/* Takes one image in `format` and writes it to `path`; 0 or the failing status. */
static int take(void* camera, int format, const char* label, const char* path) {
    int rc = tqSetParamInt(camera, "imgdataformat", format);
    if (rc != 0) return fprintf(stderr, "setting imgdataformat %d failed: %d\n", format, rc), rc;
    TQ_IMG img;
    memset(&img, 0, sizeof img);
    img.size = sizeof img;
    rc = tqGetImage(camera, kImageWaitMs, &img);
    if (rc != 0) return fprintf(stderr, "tqGetImage failed: %d\n", rc), rc;
    const int channels = format == TQ_IMG_BGR24 ? 3 : 1;
    printf("image %s: frame %u: %u x %u pixels, %u bytes -> %s\n", label, (unsigned)img.nframe, (unsigned)img.width,
           (unsigned)img.height, (unsigned)(img.width * img.height * channels), path);
    if (img.frm != (uint32_t)format) return fprintf(stderr, "image format %u, asked %d\n", img.frm, format), 1;
    if (write_pnm(path, &img, channels) != 0) return fprintf(stderr, "writing %s failed\n", path), 1;
    return 0;
}

/* Sets exposure, gain and the image format by name and reads them back; 0 or the failing status. */
static int configure(void* camera) {
    int rc = tqSetParamInt(camera, "exposure", kExposureUs);
    if (rc == 0) rc = tqSetParamFloat(camera, "gain", kGainDb);
    if (rc == 0) rc = tqSetParamInt(camera, "imgdataformat", TQ_IMG_BGR24);
    if (rc != 0) return fprintf(stderr, "setting the parameters failed: %d\n", rc), rc;
    int exposure = 0, format = -1;
    float gain = 0;
    rc = tqGetParamInt(camera, "exposure", &exposure);
    if (rc == 0) rc = tqGetParamFloat(camera, "gain", &gain);
    if (rc == 0) rc = tqGetParamInt(camera, "imgdataformat", &format);
    if (rc != 0) return fprintf(stderr, "reading the parameters failed: %d\n", rc), rc;
    printf("exposure %d us, gain %.1f dB, imgdataformat %d\n", exposure, (double)gain, format);
    return exposure == kExposureUs && gain == kGainDb && format == TQ_IMG_BGR24 ? 0 : 1;
}

/* Acquires and takes the two images from the open camera; 0 or the failing status. */
static int capture(void* camera) {
    int rc = configure(camera);
    if (rc != 0) return rc;
    rc = tqStartAcquisition(camera);
    if (rc != 0) return fprintf(stderr, "tqStartAcquisition failed: %d\n", rc), rc;
    rc = take(camera, TQ_IMG_BGR24, "BGR", "bgr.ppm");
    if (rc == 0) rc = take(camera, TQ_IMG_MONO8, "mono", "mono.pgm");
    const int stopped = tqStopAcquisition(camera);
    printf("stopped: %d\n", stopped);
    return rc != 0 ? rc : stopped;
}

/* Opens camera #index, names it, takes the two images and closes it; 0 or the first failing status. */
static int open_and_capture(int index) {
    void* camera = (void*)-1;
    int rc = tqOpenDevice((uint32_t)index, &camera);
    if (rc != 0) return fprintf(stderr, "opening camera #%d failed: %d\n", index, rc), rc;
    char name[256] = "", serial[64] = "", version[64] = "";
    tqGetParamString(camera, "device_name", name, sizeof name);
    tqGetDeviceInfoString((uint32_t)index, "device_sn", serial, sizeof serial);
    rc = tqGetParamString(camera, "api_version", version, sizeof version);
    printf("opened #%d: serial %s, name \"%s\", api_version %s (status %d)\n", index, serial, name, version, rc);
    const int captured = rc == 0 ? capture(camera) : rc;
    rc = tqCloseDevice(camera);
    printf("closed: %d\n", rc);
    return captured != 0 ? captured : rc;
}

int main(int argc, char** argv) {
    const char* wanted = argc > 1 && argv[1][0] != '\0' ? argv[1] : NULL;
    uint32_t wanted_serial = 0;
    if (wanted) {
        char* end = NULL;
        wanted_serial = (uint32_t)strtoul(wanted, &end, 16);
        if (!end || *end != '\0') {
            fprintf(stderr, "not a serial number: %s\n", wanted);
            return 2;
        }
    }
    uint32_t count = 0;
    int rc = tqGetNumberDevices(&count);
    printf("cameras: %u (status %d)\n", (unsigned)count, rc);
    int chosen = -1, first_kf9p = -1;
    for (uint32_t i = 0; i < count; ++i) {
        char serial[64] = "", name[256] = "", type[64] = "";
        tqGetDeviceInfoString(i, "device_sn", serial, sizeof serial);
        tqGetDeviceInfoString(i, "device_name", name, sizeof name);
        tqGetDeviceInfoString(i, "device_type", type, sizeof type);
        printf("  #%u serial %s on %s, name \"%s\"\n", (unsigned)i, serial, type, name);
        if (wanted && chosen < 0 && strtoul(serial, NULL, 16) == wanted_serial) chosen = (int)i;
        /* The KF9P (and KF9J) carry the TQ-89 name. */
        if (first_kf9p < 0 && strstr(name, "TQ-89")) first_kf9p = (int)i;
    }
    if (wanted && chosen < 0) {
        fprintf(stderr, "no camera with serial %s\n", wanted);
        return 1;
    }
    if (!wanted) chosen = first_kf9p >= 0 ? first_kf9p : 0;
    if (count == 0) {
        fprintf(stderr, "no camera\n");
        return 1;
    }

    rc = open_and_capture(chosen);
    if (rc == TQ_ERR_VALUE || rc == KV_ERR_INVALID_ARG) {
        /* The link measured at open was too slow for the camera (a loaded host can be): below the camera's
           minimum (101), or too slow for the sensor's mode, which its driver refuses (11), at the open or when
           the parameters are set. Try again at the link's nominal rate. */
        printf("the measured link is too slow; opening at the nominal rate\n");
        tqSetParamInt(NULL, "auto_bandwidth_calculation", 0);
        rc = open_and_capture(chosen);
    }
    return rc == 0 ? 0 : 1;
}
