/* Quick start: open the first camera, set its exposure, take one BGR image and close it. */
#include <stdio.h>

#include <tqcam/tq.h>

int main(void) {
    uint32_t count = 0;
    if (tqGetNumberDevices(&count) != 0 || count == 0) return fprintf(stderr, "no camera\n"), 1;
    void* camera = NULL;
    int rc = tqOpenDevice(0, &camera);
    if (rc != 0) return fprintf(stderr, "tqOpenDevice: %d\n", rc), 1;

    rc = tqSetParamInt(camera, "exposure", 10000); /* microseconds */
    if (rc == 0) rc = tqSetParamInt(camera, "imgdataformat", TQ_IMG_BGR24);
    if (rc == 0) rc = tqStartAcquisition(camera);
    TQ_IMG image = {.size = sizeof image}; /* bp: the library's buffer, valid until the next image */
    if (rc == 0) rc = tqGetImage(camera, 5000, &image);
    if (rc == 0) {
        /* Each channel's mean over the image; its lines are packed, 3 bytes a pixel. */
        const unsigned char* bgr = image.bp;
        const size_t pixels = (size_t)image.width * image.height;
        unsigned long long sum[3] = {0, 0, 0};
        for (size_t i = 0; i < 3 * pixels; ++i)
            sum[i % 3] += bgr[i];
        printf("frame %u: %u x %u, mean B %llu G %llu R %llu\n", image.nframe, image.width, image.height,
               sum[0] / pixels, sum[1] / pixels, sum[2] / pixels);
    }
    tqStopAcquisition(camera);
    tqCloseDevice(camera);
    if (rc != 0) fprintf(stderr, "status %d\n", rc);
    return rc == 0 ? 0 : 1;
}
