#pragma once
// Diffie-Hellman working state of one key exchange.

#include "crypto/BigInteger.h"

namespace pellbox {

class TSSHKexState {
public:
    TBigInteger P;  // group prime
    TBigInteger G;  // generator
    TBigInteger X;  // our secret exponent
    TBigInteger E;  // our public value f while the reply is built
    TBigInteger K;  // shared secret
};

}  // namespace pellbox
