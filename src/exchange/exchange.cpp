// The exchange types are plain data; this unit keeps the module a real library so a
// missing header or a typo in it fails the build of the module itself.
#include "exchange/exchange.h"
