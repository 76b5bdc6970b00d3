#include "device_helper_service_impl.h"
