// vrx214.h: the video stream facade of liblyr.
//
// A host names each live stream by a 32-bit stream number, registers it
// (optionally with a header block), starts playback into a window, feeds it
// video packets, moves it to another window and closes it. Each stream has
// its own player object. The facade is independent of the messaging
// platform: it needs no LyrInit and uses none of its tasks, pools or logs.
//
// Results: every entry point returns a signed 32-bit value; 1 means success
// and 0 failure unless a fixed value is given. Failures are reported only
// as 0: nothing is printed and VRX214_GetLastError always gives 0.
//
// Threads: any thread may call any entry point at any time; each call holds
// the facade's one lock from start to end, including its calls into the
// player.
#ifndef VRX214_H
#define VRX214_H

#include <stdint.h>

#ifndef LYR_API
#if defined(__GNUC__)
#define LYR_API __attribute__((visibility("default")))
#else
#define LYR_API
#endif
#endif

// The 16-byte record at the start of every video packet; the video bytes
// follow it directly. The facade passes a copy to the player and reads none
// of its fields; the platform's player counts `dataLen` bytes per packet.
#pragma pack(push, 1)
typedef struct DATAPACK {
    uint32_t dataLen;    // video bytes after the record
    uint32_t frameType;  // the encoder's frame kind
    uint32_t timeStamp;  // presentation time, in the encoder's units
    uint32_t sequence;   // packet number within the stream
} DATAPACK;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DATAPACK) == 16, "DATAPACK is a 16-byte record");
extern "C" {
#endif

// Always 1; no effect.
LYR_API int32_t VRX214_Init(void);
// Always 1; no effect.
LYR_API int32_t VRX214_Clear(void);

// Registers `streamNo` if it is not registered yet. The first non-empty
// header given for a registered stream is copied and kept until the stream
// is closed; later headers are ignored. 1, or 0 when memory for the entry
// or the header copy cannot be had (after a failed header copy the stream
// stays registered without one). `header` is read only when `headerLen` is
// not 0; a null header with a non-zero length gives 0 and copies nothing.
LYR_API int32_t VRX214_OpenStream(int32_t streamNo, const uint8_t* header, uint32_t headerLen);

// Starts playback of `streamNo` into `window` (passed to the player
// untouched), registering the stream first if need be. 1 when playing or
// already playing (then the player is not called), 0 when the player
// refused or memory ran out; after a refusal the next call starts again.
LYR_API int32_t VRX214_Play(int32_t streamNo, intptr_t window);

// Moves a registered stream to `window`. 1 when the player accepted it, 0
// when it refused or the stream is not registered.
LYR_API int32_t VRX214_ChangePlayWnd(int32_t streamNo, intptr_t window);

// Feeds one packet (a DATAPACK record, then the video bytes) to a
// registered stream's player. 1 when the player accepted it; 0 when it
// refused, the stream is not registered or `packet` is null (the player is
// then not called). The facade keeps no pointer into the packet.
LYR_API int32_t VRX214_InputVideoData(int32_t streamNo, void* packet);

// Closes a registered stream: the player closes its stream and releases
// its resources, the header copy is released and the stream number is
// free again. 1 when closed and removed; 0 when the stream is not
// registered or the player refused. A refused player close leaves the
// stream as it was; when only the player's release is refused, the stream
// stays registered but is no longer playing, so the next VRX214_Play
// starts it again.
LYR_API int32_t VRX214_CloseStream(int32_t streamNo);

// Always 65792 (0x00010100).
LYR_API int32_t VRX214_GetSdkVersion(void);
// Always 0.
LYR_API int32_t VRX214_GetLastError(void);

// Present for hosts written against the full facade: each always returns 0,
// reads none of its arguments and has no effect.
LYR_API int32_t VRX214_InputAudioData(int32_t streamNo, void* packet);
LYR_API int32_t VRX214_SetDecCallBack(int32_t streamNo, void* callback, intptr_t user);
LYR_API int32_t VRX214_OpenFile(int32_t streamNo, const char* path);
LYR_API int32_t VRX214_Stop(int32_t streamNo);
LYR_API int32_t VRX214_Resume(int32_t streamNo);
LYR_API int32_t VRX214_CloseFile(int32_t streamNo);
LYR_API int32_t VRX214_SetReplayCallBack(int32_t streamNo, void* callback, intptr_t user);
LYR_API int32_t VRX214_SetReplayMode(int32_t streamNo, int32_t mode);
LYR_API int32_t VRX214_Pause(int32_t streamNo);
LYR_API int32_t VRX214_ReplaySpeed(int32_t streamNo, int32_t speed);
LYR_API int32_t VRX214_OneByOne(int32_t streamNo);
LYR_API int32_t VRX214_GetRecordTime(int32_t streamNo, uint32_t* outSeconds);
LYR_API int32_t VRX214_SetReplayPos(int32_t streamNo, uint32_t position);
LYR_API int32_t VRX214_GetReplayPos(int32_t streamNo, uint32_t* outPosition);
LYR_API int32_t VRX214_StartDataRecord(int32_t streamNo, const char* path);
LYR_API int32_t VRX214_StopDataRecord(int32_t streamNo);
LYR_API int32_t VRX214_SetAudioVolume(int32_t streamNo, int32_t volume);
LYR_API int32_t VRX214_SetAudioMute(int32_t streamNo, int32_t mute);

#ifdef __cplusplus
}
#endif

#endif  // VRX214_H
