// Placeholder until this part of the Win32 platform lands.
#include <windows.h>

#include "platform.h"
