// Entry points of modules that are not built yet, as the script engine calls them. Each
// stand-in is idle: it changes nothing and gives the answer of an empty or default engine.
#pragma once
#include <cstdint>

#include "script/block.h"

