// The exported VRX214_ entry points: thin adapters over the stream table.
#include "vrx214.h"

#include "video/stream_table.h"

namespace {

// In decimal this is 65792, the form a caller sees when printing it.
constexpr int32_t kSdkVersion = 0x00010100;

}  // namespace

extern "C" {

// Neither call touches the stream table, so Clear closes no stream; each one needs its own
// VRX214_CloseStream.
LYR_API int32_t VRX214_Init(void) { return 1; }
LYR_API int32_t VRX214_Clear(void) { return 1; }

// The table's result is passed on as it is: 1 for success, 0 for a refusal or lack of memory.
LYR_API int32_t VRX214_OpenStream(int32_t streamNo, const uint8_t* header, uint32_t headerLen) {
    return lyr::FacadeStreamTable().Open(streamNo, header, headerLen);
}

LYR_API int32_t VRX214_Play(int32_t streamNo, intptr_t window) {
    return lyr::FacadeStreamTable().Play(streamNo, window);
}

LYR_API int32_t VRX214_ChangePlayWnd(int32_t streamNo, intptr_t window) {
    return lyr::FacadeStreamTable().ChangeWindow(streamNo, window);
}

// The packet is a DATAPACK record with its data directly behind it; the table splits the two.
LYR_API int32_t VRX214_InputVideoData(int32_t streamNo, void* packet) {
    return lyr::FacadeStreamTable().InputVideo(streamNo, packet);
}

LYR_API int32_t VRX214_CloseStream(int32_t streamNo) { return lyr::FacadeStreamTable().Close(streamNo); }

LYR_API int32_t VRX214_GetSdkVersion(void) { return kSdkVersion; }
// A constant, so the reason for a failed call cannot be asked for here; only the call's own 0
// tells of it.
LYR_API int32_t VRX214_GetLastError(void) { return 0; }

// From here on the entry points do nothing but return 0. Output pointers are not written, so a
// caller's variable keeps its old value after VRX214_GetRecordTime or VRX214_GetReplayPos.
LYR_API int32_t VRX214_InputAudioData(int32_t, void*) { return 0; }
LYR_API int32_t VRX214_SetDecCallBack(int32_t, void*, intptr_t) { return 0; }
LYR_API int32_t VRX214_OpenFile(int32_t, const char*) { return 0; }
LYR_API int32_t VRX214_Stop(int32_t) { return 0; }
LYR_API int32_t VRX214_Resume(int32_t) { return 0; }
LYR_API int32_t VRX214_CloseFile(int32_t) { return 0; }
LYR_API int32_t VRX214_SetReplayCallBack(int32_t, void*, intptr_t) { return 0; }
LYR_API int32_t VRX214_SetReplayMode(int32_t, int32_t) { return 0; }
LYR_API int32_t VRX214_Pause(int32_t) { return 0; }
LYR_API int32_t VRX214_ReplaySpeed(int32_t, int32_t) { return 0; }
LYR_API int32_t VRX214_OneByOne(int32_t) { return 0; }
LYR_API int32_t VRX214_GetRecordTime(int32_t, uint32_t*) { return 0; }
LYR_API int32_t VRX214_SetReplayPos(int32_t, uint32_t) { return 0; }
LYR_API int32_t VRX214_GetReplayPos(int32_t, uint32_t*) { return 0; }
LYR_API int32_t VRX214_StartDataRecord(int32_t, const char*) { return 0; }
LYR_API int32_t VRX214_StopDataRecord(int32_t) { return 0; }
LYR_API int32_t VRX214_SetAudioVolume(int32_t, int32_t) { return 0; }
LYR_API int32_t VRX214_SetAudioMute(int32_t, int32_t) { return 0; }

}  // extern "C"
