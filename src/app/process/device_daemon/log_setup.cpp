#include "app/process/device_daemon/log_setup.h"
