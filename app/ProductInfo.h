#pragma once
// Fixed texts that name this client.

inline constexpr const char* kClientVersion = "6.0.2";
inline constexpr const char* kClientTagline = "Use USB devices over a network";
