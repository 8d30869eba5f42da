// torvel-bbs reads its numbers (the sysop's NODE and MIN too) as every
// program does.
#pragma once

#include "common/number.h"
