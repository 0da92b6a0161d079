// The small synchronisation primitives of the runtime, each waitable with a stop token.
#pragma once

#include "runtime/cancellable_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/received.hpp"
#include "runtime/serial_queue.hpp"
#include "runtime/watch.hpp"
