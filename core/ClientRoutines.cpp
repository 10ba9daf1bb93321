#include "core/ClientRoutines.h"
