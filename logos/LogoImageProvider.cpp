#include "logos/LogoImageProvider.h"
