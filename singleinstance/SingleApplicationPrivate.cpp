#include "singleinstance/SingleApplicationPrivate.h"
