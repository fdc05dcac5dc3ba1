/* Example: print the library version, list the USB cameras, then open the virtual camera B274,
   print what it is and close it. */
#include <stdio.h>

#include <tqcam/kv.h>

int main(void) {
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
    rc = kvUninitialize(camera);
    printf("closed: %d\n", rc);
    return rc == KV_SUCCESS ? 0 : 1;
}
