/* The messages between a kept child's handle and its keeper (keeper.c), read by C and C++: each
   is one packet of a SOCK_SEQPACKET socket holding this struct. */
#ifndef VELMO_KEEPER_PROTOCOL_H
#define VELMO_KEEPER_PROTOCOL_H

#include <stdint.h>

/* The keeper's end of the control socket in the keeper. */
#define KEEPER_CONTROL_FD 3

enum keeper_message_kind {
  /* keeper -> handle */
  KEEPER_STARTED = 1, /* value: the program's pid */
  KEEPER_FAILED = 2,  /* value: the error number of its start */
  KEEPER_ENDED = 3,   /* value: the program's wait status */
  /* handle -> keeper */
  KEEPER_SIGNAL = 4,      /* value: a signal for the program's group; SIGKILL ends the whole tree */
  KEEPER_KILL_LEADER = 5, /* the program itself is killed when it still runs */
};

struct keeper_message {
  int32_t kind;
  int32_t value;
};

#endif
