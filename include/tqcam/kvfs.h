/* Flash-file interface: binding a camera's flash (kvfs entry points) and files on its volumes "kvf1" and
   "kvf2" by path (IFM calls).

   Callers bracket every access:
       kvfsInit(handle) -> kvfsMount("kvf1") -> IFM_Open("kvf1/name", 1 or 0x52, 0) -> IFM_Fstat / IFM_Read /
       IFM_Write -> IFM_Close -> kvfsUnmount("kvf1") -> kvfsClose()
   One camera's flash is bound per process at a time; the binding belongs to the thread whose kvfsInit
   succeeded until its kvfsClose. Another thread's kvfs call waits up to 10 s for it, then fails. */
#ifndef TQCAM_KVFS_H
#define TQCAM_KVFS_H

#include <stddef.h>
#include <stdint.h>

#include "tq_export.h"

TQ_EXTERN_C_BEGIN

/* ---- Records ----------------------------------------------------------------------------------------- */

/* Status of a file (IFM_Fstat). */
typedef struct IFM_STAT {
    uint32_t reserved; /* 0 */
    uint32_t time;     /* seconds since 1970 of the file's information record */
    uint32_t size;     /* bytes */
    uint16_t mode;     /* 0x200: directory */
    uint8_t info_byte; /* byte 10 of the file's information record */
    uint8_t unused;
} IFM_STAT;
TQ_CHECK_SIZE(IFM_STAT, 16);
TQ_CHECK_OFFSET(IFM_STAT, time, 4);
TQ_CHECK_OFFSET(IFM_STAT, size, 8);
TQ_CHECK_OFFSET(IFM_STAT, mode, 12);
TQ_CHECK_OFFSET(IFM_STAT, info_byte, 14);

/* Directory entry returned by IFM_Readdir. */
typedef struct IFM_DIRENT {
    uint32_t mode; /* 0x200: directory */
    uint32_t reserved0;
    uint32_t size;
    uint32_t time;
    uint32_t time2; /* the time again */
    uint32_t reserved1;
    uint32_t name_length;
    char name[33]; /* NUL-terminated, at most 32 characters */
} IFM_DIRENT;
TQ_CHECK_OFFSET(IFM_DIRENT, size, 8);
TQ_CHECK_OFFSET(IFM_DIRENT, time, 12);
TQ_CHECK_OFFSET(IFM_DIRENT, name_length, 24);
TQ_CHECK_OFFSET(IFM_DIRENT, name, 28);

/* Mount options and the mount request of the mount (8) and format (7) commands of IFM_Ioctl. */
typedef struct IM_opts {
    uint16_t max_open_streams; /* 3 from kvfsMount */
    uint8_t option_byte;
    uint32_t reserved_size; /* 0x40000 from kvfsMount; not read */
} IM_opts;
TQ_CHECK_SIZE(IM_opts, 8);
TQ_CHECK_OFFSET(IM_opts, option_byte, 2);
TQ_CHECK_OFFSET(IM_opts, reserved_size, 4);

typedef struct IM_init_opts {
    const char* volume_name;
    IM_opts* options;
} IM_init_opts;
TQ_CHECK_SIZE(IM_init_opts, 16);
TQ_CHECK_OFFSET(IM_init_opts, options, 8);

/* Search record of the find-first (10) and find-next (11) commands of IFM_Ioctl. */
typedef struct IFM_SEARCH_RECORD {
    const void* operations; /* filled by the interface */
    void* context;          /* filled by the interface */
    void* search_state;     /* 44 bytes kept by the caller between the two commands */
    void* info_buffer;      /* 48 bytes: the found file's information record */
} IFM_SEARCH_RECORD;
TQ_CHECK_SIZE(IFM_SEARCH_RECORD, 32);
TQ_CHECK_OFFSET(IFM_SEARCH_RECORD, search_state, 16);
TQ_CHECK_OFFSET(IFM_SEARCH_RECORD, info_buffer, 24);

/* Record of the set-file-information command (12) of IFM_Ioctl. */
typedef struct IFM_SET_INFO {
    const char* path; /* volume name and file path */
    uint32_t time;
    uint16_t mode;
    uint8_t attribute; /* byte 10 of the information record */
    uint8_t unused;
    const char* new_name; /* at most 32 characters */
    uint8_t reserved[8];
} IFM_SET_INFO;
TQ_CHECK_SIZE(IFM_SET_INFO, 32);
TQ_CHECK_OFFSET(IFM_SET_INFO, time, 8);
TQ_CHECK_OFFSET(IFM_SET_INFO, mode, 12);
TQ_CHECK_OFFSET(IFM_SET_INFO, attribute, 14);
TQ_CHECK_OFFSET(IFM_SET_INFO, new_name, 16);

/* Volume statistics of kvfsStat (and of IFM_Ioctl command 1). */
typedef struct KVFS_STAT {
    uint32_t free_bytes;
    uint32_t dirty_bytes; /* held by obsolete data a reclaim can recover */
    uint32_t used_bytes;
} KVFS_STAT;
TQ_CHECK_SIZE(KVFS_STAT, 12);

/* Handles of open files and listings; never look inside. */
typedef struct IFM_FILE IFM_FILE;
typedef struct IFM_DIR IFM_DIR;

/* Open modes: 1 read, 2 write, 4 read and write, 0x08 append, 0x10 create, 0x20 exclusive, 0x40
   truncate; the callers use 1 and 0x52 (write, create or truncate). */
#define IFM_O_RDONLY 0x01
#define IFM_O_WRITE_NEW 0x52

/* IFM_Ioctl commands. */
#define IFM_IOCTL_RECLAIM 0
#define IFM_IOCTL_STATISTICS 1
#define IFM_IOCTL_UNMOUNT 2
#define IFM_IOCTL_LAST_ERROR 6
#define IFM_IOCTL_FORMAT 7
#define IFM_IOCTL_MOUNT 8
#define IFM_IOCTL_FIND_FIRST 10
#define IFM_IOCTL_FIND_NEXT 11
#define IFM_IOCTL_SET_INFO 12

/* ---- Entry points ------------------------------------------------------------------------------------ */

/* 0 bound; 20 no camera context; 52 the handle is restricted (another process owns the camera); 1 the
   camera's flash cannot be used (kf family, no usable flash geometry, a volume still mounted) or the
   binding is held by another thread for 10 s. */
TQ_API int kvfsInit(void* handle);
/* 0 mounted (or already mounted); 1 failed. */
TQ_API int kvfsMount(const char* volume);
/* 0 unmounted (or was not mounted); 3 failed. */
TQ_API int kvfsUnmount(const char* volume);
/* Fills {free, dirty, used} bytes; 0, or 11 (size below 12, NULL record, no such volume). */
TQ_API int kvfsStat(const char* volume, void* record, uint32_t size);
/* 0 formatted and mounted; 3 unmount failed; 2 format failed; 1 mount after format failed. */
TQ_API int kvfsFormat(const char* volume);
/* Unmounts both volumes and releases the binding; 0, or 3. */
TQ_API int kvfsClose(void);

/* ---- Files by path ----------------------------------------------------------------------------------- */

/* Failures return -1 (NULL) and leave an error number readable with IFM_Ioctl command 6 (last error). */
TQ_API IFM_FILE* IFM_Open(const char* path, int mode, uint16_t attributes);
TQ_API int IFM_Close(IFM_FILE* file);
TQ_API int IFM_Read(IFM_FILE* file, void* buffer, uint32_t count);
TQ_API int IFM_Write(IFM_FILE* file, const void* buffer, uint32_t count);
TQ_API int IFM_Fstat(IFM_FILE* file, IFM_STAT* status);
/* 1 success, 0 failure. */
TQ_API int IFM_Ioctl(void* argument, uint32_t argument_size, void* output, uint32_t output_size, void* extra,
                     uint8_t command);
TQ_API int IFM_Mkdir(const char* path, uint16_t mode);
TQ_API int IFM_Rmdir(const char* path);
TQ_API int IFM_Unlink(const char* path);
/* path: the directory's path followed by a name pattern ('*' any run, '?' one character). */
TQ_API IFM_DIR* IFM_Opendir(const char* path);
TQ_API IFM_DIRENT* IFM_Readdir(IFM_DIR* dir);
TQ_API int IFM_Closedir(IFM_DIR* dir);

TQ_EXTERN_C_END

#endif
