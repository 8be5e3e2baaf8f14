#include "voice/voice_player.h"

// Anchors the meta-object code of the observable base.
