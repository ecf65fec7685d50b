// The engine's records are header-only; this file gives the library an object.
#include "engine/engine.h"
