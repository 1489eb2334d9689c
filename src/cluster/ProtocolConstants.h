#pragma once
// Constants of the render protocol shared by both ends of every connection.
// Compile-time constants, so that a session or message type can be a case label.
#include <cstdint>

namespace ZelMediaProtocol {

// Kinds of binary-transfer session, and of message on a render node's sessions.
inline constexpr int32_t kBinaryTransferSessionType_Unknown = 0;
inline constexpr int32_t kBinaryTransferSessionType_FileTransfer = 6;
inline constexpr int32_t kBinaryTransferSessionType_GOPIndex = 10;
inline constexpr int32_t kBinaryTransferSessionType_Video = 12;
inline constexpr int32_t kBinaryTransferSessionType_Audio = 14;
inline constexpr int32_t kBinaryTransferSessionType_QualityOfService = 16;

// Sent in ConnectToServer; the current version also names the cache folder.
inline constexpr uint32_t kZelMediaProtocol_CurrentVersion = 35;
inline constexpr uint32_t kZelMediaProtocol_MinimumSupportedVersion = 35;

// RPC message names of the render requests. The connect request's name lives
// with its record.
inline constexpr const char* kZelMediaMarshalRequest_PreflightSource =
    "com.corvane.velmora.PreflightSource";
inline constexpr const char* kZelMediaMarshalRequest_GetGOPIndex =
    "com.corvane.velmora.GetGOPIndex";
inline constexpr const char* kZelMediaMarshalRequest_QualityOfService =
    "com.corvane.velmora.QualityOfService";
inline constexpr const char* kZelMediaMarshalRequest_RenderVideo =
    "com.corvane.velmora.RenderVideo";
inline constexpr const char* kZelMediaMarshalRequest_RenderVideoEx =
    "com.corvane.velmora.RenderVideoEx";
inline constexpr const char* kZelMediaMarshalRequest_CancelRenderVideo =
    "com.corvane.velmora.CancelRenderVideo";
inline constexpr const char* kZelMediaMarshalRequest_PrefetchAudio =
    "com.corvane.velmora.PrefetchAudio";

}  // namespace ZelMediaProtocol
