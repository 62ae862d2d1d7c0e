// The callback of every event tap: decides for each key event whether it is reported to Java and
// whether it goes on to the local system (the event is returned) or is deleted (null).
#pragma once

#include "platform/Platform.h"

CGEventRef cgEventCallback(CGEventTapProxy proxy, CGEventType type, CGEventRef event, void *userInfo);
