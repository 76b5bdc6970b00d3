#include "ipc_utils.h"
