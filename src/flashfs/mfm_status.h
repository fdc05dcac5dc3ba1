// Flash file manager status codes: unsigned 32-bit, 0 success.
#pragma once

#include <cstdint>

constexpr uint32_t FFS_StatusSuccess = 0;
constexpr uint32_t FFS_StatusBadArgument = 2;       // also: an access outside a sub-array
constexpr uint32_t FFS_StatusNotAvailable = 4;      // NAND page operations
constexpr uint32_t FFS_StatusClockFailed = 4;       // the clock could not be read
constexpr uint32_t FFS_StatusNameTooLong = 10;      // a name or pattern longer than 32 characters
constexpr uint32_t FFS_StatusComponentTooLong = 11; // a path component longer than 32 characters
constexpr uint32_t FFS_StatusReadFailed = 0x8900;   // flash read callback failed or missing
constexpr uint32_t FFS_StatusWriteFailed = 0x8901;  // flash program callback failed or missing
constexpr uint32_t FFS_StatusEraseFailed = 0x8902;  // flash erase callback failed or missing
constexpr uint32_t FFS_StatusBadDevice = 0x8903;    // device index outside 0..2 or not initialised
constexpr uint32_t FFS_StatusFormatMounted = 0x8907;
constexpr uint32_t FFS_StatusNoSubArray = 0x8909;
constexpr uint32_t FFS_StatusNoMemory = 0x8911;
constexpr uint32_t FFS_StatusIncompleteHeader = 0x891F; // both write marks still set
constexpr uint32_t FFS_StatusBadBlockTable = 0xBA00;
constexpr uint32_t FFS_StatusRecover = 0xBA01;
constexpr uint32_t FFS_StatusMediaFull = 0xBA02;
constexpr uint32_t FFS_StatusSpareMismatch = 0xBA03;
constexpr uint32_t FFS_StatusReclaimFull = 0xEF00;
constexpr uint32_t FFS_StatusNotFound = 0xEF02;
constexpr uint32_t FFS_StatusDamaged = 0xEF03; // flash content that cannot be right
constexpr uint32_t FFS_StatusTargetConflict = 0xEF04;
constexpr uint32_t FFS_StatusSpareConflict = 0xEF05;
constexpr uint32_t FFS_StatusTableFull = 0xEF06;
constexpr uint32_t FFS_StatusEndOfScan = 0xEF07;
constexpr uint32_t FFS_StatusReclaimAgain = 0xEF09;
constexpr uint32_t FFS_StatusTooFewBlocks = 0xEF0A;
constexpr uint32_t FFS_StatusNotEmpty = 0xF001;
constexpr uint32_t FFS_StatusExists = 0xF004;
constexpr uint32_t FFS_StatusFileOpen = 0xF007;
constexpr uint32_t FFS_StatusInvalidName = 0xF00A;
constexpr uint32_t FFS_StatusBadStream = 0xF00B;
constexpr uint32_t FFS_StatusFileDirMismatch = 0xF012;
constexpr uint32_t FFS_StatusMutexCreate = 0xF014;
constexpr uint32_t FFS_StatusParentNotFound = 0xF005;
constexpr uint32_t FFS_StatusNotMounted = 0xF01A;
constexpr uint32_t FFS_StatusNoStream = 0xF01C;
constexpr uint32_t FFS_StatusUnformatted = 0xF026;
