// Deck files: which fre file a model is solved from, and how the writer
// replaces one.
//
// The writer's previous deck is moved aside to "<deck>.previous-<32 hex>"
// while the object model writes the new one (the writer finds no file at the
// target, as after a removal), then removed; a failing writer gets it back.
// A process killed in between leaves the deck missing beside its moved-aside
// copy.  Such a copy still names the model's deck, so the deck rule keeps
// that name rather than falling back to conception.fre, but its content is
// never taken back: it is the deck being replaced, of the model as it was
// before the save.  The next writer writes the deck from the model and then
// removes the copies.  Only regular files are taken for copies: a link or a
// directory at such a name is neither followed, removed nor counted.
#pragma once

#include "namespace.hpp"

#include <functional>

namespace norvex::exports {

// Whether the deck `frefile` is missing and a killed writer left its
// previous content aside (the name is then the model's deck).  Copies left
// beside a deck that exists are from a finished write, and go.
bool DeckLeftAside(py::handle frefile);

// The deck rule: `own` (the model's stem and ".fre") when it exists or a
// killed writer left it aside, else the deck that `conception()` names
// (conception.fre in the model's directory).
template <class Conception>
Object FindDeck(const Namespace& ns, Object own, Conception conception) {
    if (DeckLeftAside(own) || ns.exists(own)) {
        return own;
    }
    Object other = conception();
    DeckLeftAside(other);
    return other;
}

// The writer's call, with the previous deck at `frefile` moved aside: moved
// back when `write` fails, removed once it succeeded.  The new deck keeps the
// permission bits of the one it replaces.
void ReplaceDeck(const Namespace& ns, py::handle frefile, const std::function<void()>& write);

}  // namespace norvex::exports
