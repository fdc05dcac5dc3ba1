// kb frame retrieval and output. Stand-ins until the frame path is built.
#include "ccd/kb.h"

int kb_ProcessFrame(_DEVICE*, _CAMERA*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_RetrieveBitmapAdv(_DEVICE*, _CAMERA*, KVGETBITMAP*, KVGETBITMAPOPT*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_RetrieveBitmapDn(_DEVICE*, _CAMERA*, KVGETBITMAP*, KVGETBITMAPOPT*, NOISE_PARAMS*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_RetrieveFrame(_DEVICE*, _CAMERA*, KVGETFRAME*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_RetrieveFrameEx(_DEVICE*, _CAMERA*, KVGETFRAMEEX*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_RetrieveFrameBayerEx(_DEVICE*, _CAMERA*, KVGETFRAMEEX*) {
    return KV_ERR_NOT_SUPPORTED;
}
int kb_RetrieveFramePlaneEx(_DEVICE*, _CAMERA*, KVGETFRAMEEX*, uint32_t) {
    return KV_ERR_NOT_SUPPORTED;
}
