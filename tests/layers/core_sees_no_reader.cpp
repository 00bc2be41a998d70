// Built only by the layer test, which expects it not to compile: the core's target does not link
// the reader layer, so the reader's headers are not there for it.
#include "core/host.h"
#include "reader/reader_device.h"
