#include "bin/core/LacunaError.h"

// Defined out of line so that the type's vtable and type information live in this library and
// every binary that loads it catches the same type.
LacunaError::~LacunaError() = default;
