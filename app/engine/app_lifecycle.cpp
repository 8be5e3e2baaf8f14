#include "engine/app_lifecycle.h"

// Kept so that the build runs moc on the header beside it.
