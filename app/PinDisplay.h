#pragma once
// Whether a report of the connections shows each server's rendezvous pin. With a server's
// identity and pin anyone can reach that server through the rendezvous service, so only a
// privileged requester sees the pin; everyone else sees the identity alone.

enum class PinDisplay { shown, hidden };
