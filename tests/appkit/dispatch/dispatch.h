// The part of libdispatch that platform/AppKitBridge.mm uses, with Apple's names and signatures, for the
// GNUstep check: Debian has no libdispatch. AppKitBridgeCheck.mm defines the two functions; it
// runs the work on the calling thread and counts the calls, so the check sees which way the
// bridge went, not whether a real main queue delivers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_queue_s *dispatch_queue_t;
typedef void (*dispatch_function_t)(void *);

dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_sync_f(dispatch_queue_t queue, void *context, dispatch_function_t work);

#ifdef __cplusplus
}
#endif
