#include "engine/kestrano_pdfengine.h"
