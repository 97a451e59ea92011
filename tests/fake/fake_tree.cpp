// Placeholder until this part of the fake lands.
#include "fake_platform.h"
