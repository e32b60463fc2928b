#pragma once
// The client face of the virtual-function message devices: the records a
// client registers and the four registration calls, as the message-device
// module declares them. That module is optional at run time: the
// virtual-machine unit looks these calls up by name when an instance comes
// up, so the device manager loads and runs without it.
#include "../delmire/delmire.h"
