#pragma once
// Marks what liborvel-device-client exports; everything else stays inside it.
#define ORVEL_CLIENT_API __attribute__((visibility("default")))
