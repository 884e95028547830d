#include "goutils/platform/platform.h"
