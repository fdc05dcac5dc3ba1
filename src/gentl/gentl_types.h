/* GenTL C interface of the producer: status codes, handle types, command and flag values, and the 52 entry points. */
#ifndef TQCAM_GENTL_TYPES_H
#define TQCAM_GENTL_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "tqcam/tq_export.h"

/* Fixes the binary contract between a GenTL consumer and this producer. A consumer works down from
   library to system, interface, device and data stream, with the handle from one open call passed
   to the next level. Information calls share one pattern: a command goes in, and a data type,
   bytes and a size come back beside a GC_ERROR. Commands and flags travel as int32_t while the
   enums merely name their values, so the width does not depend on a compiler's choice of enum
   type. Numbers, parameter order and struct layouts are compiled into consumers and must stay as
   they are. */
TQ_EXTERN_C_BEGIN

typedef uint8_t bool8_t;

/* Status of every entry point. */
typedef int32_t GC_ERROR;
/* Zero is success and the errors are negative. The order of tests decides which code is seen:
   TLGetInfo with a bad handle on an uninitialised library gives -1002, not -1006, because the
   library state is tested first. */
enum GC_ERROR_LIST {
    GC_ERR_SUCCESS = 0,
    GC_ERR_ERROR = -1001,
    GC_ERR_NOT_INITIALIZED = -1002,
    GC_ERR_NOT_IMPLEMENTED = -1003,
    /* Does not imply that no output was written: TLOpen returns it together with the handle of the
       system that is already open. */
    GC_ERR_RESOURCE_IN_USE = -1004,
    GC_ERR_ACCESS_DENIED = -1005,
    GC_ERR_INVALID_HANDLE = -1006,
    GC_ERR_INVALID_ID = -1007,
    GC_ERR_NO_DATA = -1008,
    GC_ERR_INVALID_PARAMETER = -1009,
    GC_ERR_IO = -1010,
    GC_ERR_TIMEOUT = -1011,
    GC_ERR_ABORT = -1012,
    GC_ERR_INVALID_BUFFER = -1013,
    GC_ERR_NOT_AVAILABLE = -1014,
    GC_ERR_INVALID_ADDRESS = -1015,
    GC_ERR_BUFFER_TOO_SMALL = -1016,
    GC_ERR_INVALID_INDEX = -1017,
    GC_ERR_PARSING_CHUNK_DATA = -1018,
    GC_ERR_INVALID_VALUE = -1019,
    GC_ERR_RESOURCE_EXHAUSTED = -1020,
    GC_ERR_OUT_OF_MEMORY = -1021,
    GC_ERR_BUSY = -1022,
    /* Producer-specific codes start here and run downwards, clear of the standard block near
       -1000. */
    GC_ERR_CUSTOM_ID = -10000
};

/* Module handles: opaque to the consumer. */
typedef void* TL_HANDLE;
/* The handle types are aliases of the same void pointer, so the compiler accepts an interface
   handle where a system handle is expected. The system calls therefore check the module type at
   run time. */
typedef void* IF_HANDLE;
typedef void* DEV_HANDLE;
typedef void* DS_HANDLE;
/* In GenTL a module handle can also be passed as a port handle, which is how the module's own
   registers are reached. */
typedef void* PORT_HANDLE;
typedef void* BUFFER_HANDLE;
/* The event source is the module that raises the event; the event handle below is what
   registration gives back. */
typedef void* EVENTSRC_HANDLE;
typedef void* EVENT_HANDLE;

/* Data type of an information answer. */
typedef int32_t INFO_DATATYPE;
/* Tells the caller how to read the bytes of an answer. String sizes count the terminator, so "UVC"
   takes 4 bytes. */
enum INFO_DATATYPE_LIST {
    INFO_DATATYPE_UNKNOWN = 0,
    INFO_DATATYPE_STRING = 1,
    /* Strings follow one another, each with its own terminator, and an extra zero byte ends the
       list. */
    INFO_DATATYPE_STRINGLIST = 2,
    INFO_DATATYPE_INT16 = 3,
    INFO_DATATYPE_UINT16 = 4,
    INFO_DATATYPE_INT32 = 5,
    INFO_DATATYPE_UINT32 = 6,
    INFO_DATATYPE_INT64 = 7,
    INFO_DATATYPE_UINT64 = 8,
    INFO_DATATYPE_FLOAT64 = 9,
    INFO_DATATYPE_PTR = 10,
    INFO_DATATYPE_BOOL8 = 11,
    /* Follows the width of size_t in the running process, unlike the fixed-width integer types
       above. */
    INFO_DATATYPE_SIZET = 12,
    INFO_DATATYPE_BUFFER = 13,
    INFO_DATATYPE_PTRDIFF = 14,
    INFO_DATATYPE_CUSTOM_ID = 1000
};

typedef int32_t TL_INFO_CMD;
/* Shared by GCGetInfo, which needs no handle, and TLGetInfo, which needs an open system. Since the
   parameter is a plain integer, numbers outside this list can arrive; TLGetInfo answers
   GC_ERR_NOT_IMPLEMENTED when tl_info does not know one. */
enum TL_INFO_CMD_LIST {
    TL_INFO_ID = 0,
    TL_INFO_VENDOR = 1,
    TL_INFO_MODEL = 2,
    TL_INFO_VERSION = 3,
    TL_INFO_TLTYPE = 4,
    TL_INFO_NAME = 5,
    TL_INFO_PATHNAME = 6,
    TL_INFO_DISPLAYNAME = 7,
    TL_INFO_CHAR_ENCODING = 8,
    TL_INFO_GENTL_VER_MAJOR = 9,
    TL_INFO_GENTL_VER_MINOR = 10,
    TL_INFO_CUSTOM_ID = 1000
};

typedef int32_t INTERFACE_INFO_CMD;
/* Shared by TLGetInterfaceInfo, which takes an ID and works on an unopened interface, and
   IFGetInfo, which takes the handle of an open one. */
enum INTERFACE_INFO_CMD_LIST {
    INTERFACE_INFO_ID = 0,
    INTERFACE_INFO_DISPLAYNAME = 1,
    INTERFACE_INFO_TLTYPE = 2,
    INTERFACE_INFO_CUSTOM_ID = 1000
};

typedef int32_t DEVICE_INFO_CMD;
/* Shared by IFGetDeviceInfo, which asks by ID through the interface, and DevGetInfo, which asks
   through an open device handle. */
enum DEVICE_INFO_CMD_LIST {
    DEVICE_INFO_ID = 0,
    DEVICE_INFO_VENDOR = 1,
    DEVICE_INFO_MODEL = 2,
    DEVICE_INFO_TLTYPE = 3,
    DEVICE_INFO_DISPLAYNAME = 4,
    /* The answer is a DEVICE_ACCESS_STATUS value, not one of the DEVICE_ACCESS_FLAGS used for
       opening. */
    DEVICE_INFO_ACCESS_STATUS = 5,
    DEVICE_INFO_USER_DEFINED_NAME = 6,
    DEVICE_INFO_SERIAL_NUMBER = 7,
    DEVICE_INFO_VERSION = 8,
    DEVICE_INFO_TIMESTAMP_FREQUENCY = 9,
    DEVICE_INFO_CUSTOM_ID = 1000
};

typedef int32_t DEVICE_ACCESS_FLAGS;
/* The access a consumer requests from IFOpenDevice. These are alternatives to pick from, not bits
   to combine: 1 | 2 would equal DEVICE_ACCESS_CONTROL. */
enum DEVICE_ACCESS_FLAGS_LIST {
    DEVICE_ACCESS_UNKNOWN = 0,
    DEVICE_ACCESS_NONE = 1,
    DEVICE_ACCESS_READONLY = 2,
    DEVICE_ACCESS_CONTROL = 3,
    DEVICE_ACCESS_EXCLUSIVE = 4,
    DEVICE_ACCESS_CUSTOM_ID = 1000
};

typedef int32_t DEVICE_ACCESS_STATUS;
/* The access state that is reported back. The numbers do not line up with the open flags: 4 means
   busy here but exclusive there, so the two sets must not be interchanged. */
enum DEVICE_ACCESS_STATUS_LIST {
    DEVICE_ACCESS_STATUS_UNKNOWN = 0,
    DEVICE_ACCESS_STATUS_READWRITE = 1,
    DEVICE_ACCESS_STATUS_READONLY = 2,
    DEVICE_ACCESS_STATUS_NOACCESS = 3,
    DEVICE_ACCESS_STATUS_BUSY = 4,
    DEVICE_ACCESS_STATUS_OPEN_READWRITE = 5,
    DEVICE_ACCESS_STATUS_OPEN_READONLY = 6,
    DEVICE_ACCESS_STATUS_CUSTOM_ID = 1000
};

typedef int32_t STREAM_INFO_CMD;
/* Commands for DSGetInfo. The buffer counts move while acquisition runs, so an answer is a
   snapshot. */
enum STREAM_INFO_CMD_LIST {
    STREAM_INFO_ID = 0,
    STREAM_INFO_NUM_DELIVERED = 1,
    STREAM_INFO_NUM_UNDERRUN = 2,
    STREAM_INFO_NUM_ANNOUNCED = 3,
    STREAM_INFO_NUM_QUEUED = 4,
    STREAM_INFO_NUM_AWAIT_DELIVERY = 5,
    STREAM_INFO_NUM_STARTED = 6,
    STREAM_INFO_PAYLOAD_SIZE = 7,
    STREAM_INFO_IS_GRABBING = 8,
    /* Tells whether the stream module supplies the payload size itself; if not, the consumer takes
       it from the remote device. */
    STREAM_INFO_DEFINES_PAYLOADSIZE = 9,
    STREAM_INFO_TLTYPE = 10,
    STREAM_INFO_NUM_CHUNKS_MAX = 11,
    STREAM_INFO_BUF_ANNOUNCE_MIN = 12,
    STREAM_INFO_BUF_ALIGNMENT = 13,
    STREAM_INFO_CUSTOM_ID = 1000
};

typedef int32_t BUFFER_INFO_CMD;
/* Commands for DSGetBufferInfo, which needs the stream handle as well as the buffer handle. */
enum BUFFER_INFO_CMD_LIST {
    BUFFER_INFO_BASE = 0,
    BUFFER_INFO_SIZE = 1,
    BUFFER_INFO_USER_PTR = 2,
    BUFFER_INFO_TIMESTAMP = 3,
    BUFFER_INFO_NEW_DATA = 4,
    BUFFER_INFO_IS_QUEUED = 5,
    BUFFER_INFO_IS_ACQUIRING = 6,
    BUFFER_INFO_IS_INCOMPLETE = 7,
    BUFFER_INFO_TLTYPE = 8,
    /* Bytes written by the last acquisition, as opposed to BUFFER_INFO_SIZE, which is the capacity
       of the buffer. */
    BUFFER_INFO_SIZE_FILLED = 9,
    BUFFER_INFO_WIDTH = 10,
    BUFFER_INFO_HEIGHT = 11,
    BUFFER_INFO_XOFFSET = 12,
    BUFFER_INFO_YOFFSET = 13,
    BUFFER_INFO_XPADDING = 14,
    BUFFER_INFO_YPADDING = 15,
    BUFFER_INFO_FRAMEID = 16,
    BUFFER_INFO_IMAGEPRESENT = 17,
    BUFFER_INFO_IMAGEOFFSET = 18,
    BUFFER_INFO_PAYLOADTYPE = 19,
    /* The number has a meaning only within the namespace given by the next command, so a consumer
       has to read both. */
    BUFFER_INFO_PIXELFORMAT = 20,
    BUFFER_INFO_PIXELFORMAT_NAMESPACE = 21,
    BUFFER_INFO_DELIVERED_IMAGEHEIGHT = 22,
    BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE = 23,
    BUFFER_INFO_CHUNKLAYOUTID = 24,
    BUFFER_INFO_FILENAME = 25,
    BUFFER_INFO_CUSTOM_ID = 1000
};

typedef int32_t PAYLOADTYPE_INFO_IDS;
/* Values answered for BUFFER_INFO_PAYLOADTYPE; they tell how the buffer content is to be
   interpreted. */
enum PAYLOADTYPE_INFO_IDS_LIST {
    PAYLOAD_TYPE_UNKNOWN = 0,
    PAYLOAD_TYPE_IMAGE = 1,
    PAYLOAD_TYPE_RAW_DATA = 2,
    PAYLOAD_TYPE_FILE = 3,
    PAYLOAD_TYPE_CHUNK_DATA = 4,
    PAYLOAD_TYPE_CUSTOM_ID = 1000
};

typedef int32_t PIXELFORMAT_NAMESPACE_IDS;
enum PIXELFORMAT_NAMESPACE_IDS_LIST {
    PIXELFORMAT_NAMESPACE_UNKNOWN = 0,
    PIXELFORMAT_NAMESPACE_GEV = 1,
    PIXELFORMAT_NAMESPACE_IIDC = 2,
    PIXELFORMAT_NAMESPACE_PFNC_16BIT = 3,
    PIXELFORMAT_NAMESPACE_PFNC_32BIT = 4,
    PIXELFORMAT_NAMESPACE_CUSTOM_ID = 1000
};

typedef int32_t ACQ_START_FLAGS;
enum ACQ_START_FLAGS_LIST { ACQ_START_FLAGS_DEFAULT = 0, ACQ_START_FLAGS_CUSTOM_ID = 1000 };

typedef int32_t ACQ_STOP_FLAGS;
/* The default lets the current buffer finish, while the kill flag ends acquisition without waiting
   for it. */
enum ACQ_STOP_FLAGS_LIST { ACQ_STOP_FLAGS_DEFAULT = 0, ACQ_STOP_FLAGS_KILL = 1, ACQ_STOP_FLAGS_CUSTOM_ID = 1000 };

typedef int32_t ACQ_QUEUE_TYPE;
/* Operations for DSFlushQueue. Discarding takes buffers out of the queues but leaves them
   announced; removing one from the stream is the task of DSRevokeBuffer. */
enum ACQ_QUEUE_TYPE_LIST {
    ACQ_QUEUE_INPUT_TO_OUTPUT = 0,
    ACQ_QUEUE_OUTPUT_DISCARD = 1,
    ACQ_QUEUE_ALL_TO_INPUT = 2,
    /* Takes in queued and unqueued buffers alike, whereas the next operation picks up just those
       that sit in no queue. */
    ACQ_QUEUE_UNQUEUED_TO_INPUT = 3,
    ACQ_QUEUE_ALL_DISCARD = 4,
    ACQ_QUEUE_CUSTOM_ID = 1000
};

typedef int32_t EVENT_TYPE;
/* Together with the source handle this identifies a registration: GCUnregisterEvent takes the pair
   and not the event handle. */
enum EVENT_TYPE_LIST {
    EVENT_ERROR = 0,
    EVENT_NEW_BUFFER = 1,
    EVENT_FEATURE_INVALIDATE = 2,
    EVENT_FEATURE_CHANGE = 3,
    EVENT_REMOTE_DEVICE = 4,
    EVENT_MODULE = 5,
    EVENT_CUSTOM_ID = 1000
};

typedef int32_t EVENT_INFO_CMD;
/* Describes the event object and its queue; the content of a single event is asked for with
   EVENT_DATA_INFO_CMD. */
enum EVENT_INFO_CMD_LIST {
    EVENT_EVENT_TYPE = 0,
    EVENT_NUM_IN_QUEUE = 1,
    EVENT_NUM_FIRED = 2,
    EVENT_SIZE_MAX = 3,
    EVENT_INFO_DATA_SIZE_MAX = 4,
    EVENT_INFO_CUSTOM_ID = 1000
};

typedef int32_t EVENT_DATA_INFO_CMD;
/* Used by EventGetDataInfo to pick a value out of a data block that EventGetData delivered
   earlier. */
enum EVENT_DATA_INFO_CMD_LIST {
    EVENT_DATA_ID = 0,
    EVENT_DATA_VALUE = 1,
    EVENT_DATA_NUMID = 2,
    EVENT_DATA_CUSTOM_ID = 1000
};

typedef int32_t PORT_INFO_CMD;
/* Byte order and access are asked as separate yes-or-no questions, so one command does not return
   a combined state. */
enum PORT_INFO_CMD_LIST {
    PORT_INFO_ID = 0,
    PORT_INFO_VENDOR = 1,
    PORT_INFO_MODEL = 2,
    PORT_INFO_TLTYPE = 3,
    PORT_INFO_MODULE = 4,
    PORT_INFO_LITTLE_ENDIAN = 5,
    PORT_INFO_BIG_ENDIAN = 6,
    PORT_INFO_ACCESS_READ = 7,
    PORT_INFO_ACCESS_WRITE = 8,
    PORT_INFO_ACCESS_NA = 9,
    PORT_INFO_ACCESS_NI = 10,
    PORT_INFO_VERSION = 11,
    PORT_INFO_PORTNAME = 12,
    PORT_INFO_CUSTOM_ID = 1000
};

typedef int32_t URL_INFO_CMD;
/* Applies to one URL of a port, chosen by index; GCGetNumPortURLs gives the count. */
enum URL_INFO_CMD_LIST {
    URL_INFO_URL = 0,
    URL_INFO_SCHEMA_VER_MAJOR = 1,
    URL_INFO_SCHEMA_VER_MINOR = 2,
    URL_INFO_FILE_VER_MAJOR = 3,
    URL_INFO_FILE_VER_MINOR = 4,
    URL_INFO_FILE_VER_SUBMINOR = 5,
    URL_INFO_CUSTOM_ID = 1000
};

/* The data of one new-buffer event. */
typedef struct S_EVENT_NEW_BUFFER {
    BUFFER_HANDLE BufferHandle;
    /* The private pointer the consumer passed when it announced the buffer, handed back so that it
       can find its own object. */
    void* pUserPointer;
} EVENT_NEW_BUFFER_DATA;

/* One register access of the stacked port calls. */
typedef struct S_PORT_REGISTER_STACK_ENTRY {
    uint64_t Address;
    /* Memory of the caller for this one access: filled by a stacked read, taken as the source by a
       stacked write. */
    void* pBuffer;
    size_t Size;
} PORT_REGISTER_STACK_ENTRY;

/* One chunk of a buffer's chunk data. */
typedef struct S_SINGLE_CHUNK_DATA {
    uint64_t ChunkID;
    /* Counted in bytes from the start of the buffer, so it is not a pointer. */
    ptrdiff_t ChunkOffset;
    size_t ChunkLength;
} SINGLE_CHUNK_DATA;

/* Two 8-byte pointers make 16. These figures hold for 64-bit builds; with 4-byte pointers the
   struct would take 8. */
TQ_CHECK_SIZE(EVENT_NEW_BUFFER_DATA, 16);
TQ_CHECK_OFFSET(EVENT_NEW_BUFFER_DATA, pUserPointer, 8);
/* Each of the two remaining structs has three 8-byte members without padding, hence 24; reordering
   or narrowing a member changes what consumers read. */
TQ_CHECK_SIZE(PORT_REGISTER_STACK_ENTRY, 24);
TQ_CHECK_SIZE(SINGLE_CHUNK_DATA, 24);

/* Library */
TQ_API GC_ERROR GCGetInfo(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
TQ_API GC_ERROR GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, size_t* piSize);
/* Comes before the system calls: TLOpen refuses with GC_ERR_NOT_INITIALIZED until the library
   state is marked initialised. */
TQ_API GC_ERROR GCInitLib(void);
TQ_API GC_ERROR GCCloseLib(void);

/* Ports */
TQ_API GC_ERROR GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize);
TQ_API GC_ERROR GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize);
TQ_API GC_ERROR GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize);
TQ_API GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                              size_t* piSize);
TQ_API GC_ERROR GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs);
TQ_API GC_ERROR GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                 void* pBuffer, size_t* piSize);
/* The count goes both ways: entries supplied on the way in, entries completed on the way out,
   which shows where a failed batch stopped. */
TQ_API GC_ERROR GCReadPortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries, size_t* piNumEntries);
TQ_API GC_ERROR GCWritePortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries, size_t* piNumEntries);

/* Events */
TQ_API GC_ERROR GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent);
TQ_API GC_ERROR GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID);
TQ_API GC_ERROR EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout);
TQ_API GC_ERROR EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize,
                                 EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pOutBuffer,
                                 size_t* piOutSize);
TQ_API GC_ERROR EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                             size_t* piSize);
TQ_API GC_ERROR EventFlush(EVENT_HANDLE hEvent);
/* Releases a thread that is waiting in EventGetData, which then returns GC_ERR_ABORT. */
TQ_API GC_ERROR EventKill(EVENT_HANDLE hEvent);

/* System module */
TQ_API GC_ERROR TLOpen(TL_HANDLE* phTL);
TQ_API GC_ERROR TLClose(TL_HANDLE hTL);
TQ_API GC_ERROR TLGetInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
TQ_API GC_ERROR TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces);
TQ_API GC_ERROR TLGetInterfaceID(TL_HANDLE hTL, uint32_t iIndex, char* sID, size_t* piSize);
TQ_API GC_ERROR TLGetInterfaceInfo(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd,
                                   INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
TQ_API GC_ERROR TLOpenInterface(TL_HANDLE hTL, const char* sIfaceID, IF_HANDLE* phIface);
TQ_API GC_ERROR TLUpdateInterfaceList(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout);

/* Interface module */
TQ_API GC_ERROR IFClose(IF_HANDLE hIface);
TQ_API GC_ERROR IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                          size_t* piSize);
TQ_API GC_ERROR IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices);
TQ_API GC_ERROR IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize);
TQ_API GC_ERROR IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout);
TQ_API GC_ERROR IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd,
                                INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
TQ_API GC_ERROR IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlag,
                             DEV_HANDLE* phDevice);

/* Device module */
TQ_API GC_ERROR DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice);
TQ_API GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams);
TQ_API GC_ERROR DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize);
TQ_API GC_ERROR DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream);
TQ_API GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize);
TQ_API GC_ERROR DevClose(DEV_HANDLE hDevice);

/* Data-stream module */
TQ_API GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate,
                                 BUFFER_HANDLE* phBuffer);
/* The producer provides the memory here, whereas with DSAnnounceBuffer the consumer owns it and
   must keep it valid until the buffer is revoked. */
TQ_API GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer);
TQ_API GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation);
TQ_API GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire);
TQ_API GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags);
TQ_API GC_ERROR DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                          size_t* piSize);
TQ_API GC_ERROR DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE* phBuffer);
TQ_API GC_ERROR DSClose(DS_HANDLE hDataStream);
/* Gives back the base and private pointers so that a consumer can free memory it announced itself. */
TQ_API GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** pBuffer, void** pPrivate);
TQ_API GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer);
TQ_API GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                                INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
TQ_API GC_ERROR DSGetBufferChunkData(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData,
                                     size_t* piNumChunks);

TQ_EXTERN_C_END

#endif
