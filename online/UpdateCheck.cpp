#include "online/UpdateCheck.h"
