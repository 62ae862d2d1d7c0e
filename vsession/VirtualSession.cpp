// placeholder until the virtual session lands
#include "VirtualSession.h"
