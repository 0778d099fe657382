// Writes the installer's own application icon (icon group 101 of its resources) as an .ico
// file, which the self-update hand-over gives to the newer installer.
//
// File layout (little-endian): the group's 6-byte header (reserved, type, image count N);
// N entries of 16 bytes (width, height, colours, reserved, planes, bit count, image size,
// image offset) at 6 + 16 x i; then the images one after another from 6 + 16 x N, in entry
// order, each at the end of the one before. An image whose icon resource is missing leaves
// its entry unwritten while the header still counts it.
//
// Thread: the job's worker; no state. The stream must allow seeking past its end (a file
// does; platform::FileWriteBuf gives a platform File that form). Progress and misses are
// logged; a stream that refused a seek or a write logs "release icon failed. write failed"
// in place of "success release icon".
#pragma once

#include <cstdint>
#include <ostream>

constexpr int kInstallerIconGroupId = 101;

// The installer's icon group.
void ReleaseIconResource(std::ostream& out);
// Any icon group of the program's resources.
void ReleaseIconGroup(std::ostream& out, int group_id);
