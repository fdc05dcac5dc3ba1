/* Export macro and C linkage helpers shared by every public header. */
#ifndef TQCAM_TQ_EXPORT_H
#define TQCAM_TQ_EXPORT_H

#define TQ_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define TQ_EXTERN_C_BEGIN extern "C" {
#define TQ_EXTERN_C_END }
#define TQ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TQ_EXTERN_C_BEGIN
#define TQ_EXTERN_C_END
#define TQ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Layout check of a public record: its size, or the offset of one field. */
#define TQ_CHECK_SIZE(type, bytes) TQ_STATIC_ASSERT(sizeof(type) == (bytes), #type " size")
#define TQ_CHECK_OFFSET(type, field, at) TQ_STATIC_ASSERT(offsetof(type, field) == (at), #type "." #field " offset")

#endif
