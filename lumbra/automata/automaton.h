// What a term stream asks of an automaton: a start state, a step per byte, whether the bytes read
// so far are accepted, and whether any continuation can still be accepted.
#pragma once

#include <concepts>
#include <cstdint>

namespace lumbra::automata {

template <class A>
concept Automaton = requires(const A& a, const typename A::State& s, uint8_t b) {
  { a.initial_state() } -> std::convertible_to<typename A::State>;
  { a.next_state(s, b) } -> std::convertible_to<typename A::State>;
  { a.is_accepting(s) } -> std::convertible_to<bool>;
  { a.is_alive(s) } -> std::convertible_to<bool>;
};

struct AlwaysMatch {
  struct State {};
  State initial_state() const { return {}; }
  State next_state(State, uint8_t) const { return {}; }
  bool is_accepting(State) const { return true; }
  bool is_alive(State) const { return true; }
};

// Adapter over a Levenshtein automaton supplied from outside: 32-bit states, 0 is the dead state;
// a state is accepting when the automaton reports an exact distance for it.
template <class Dfa>
struct LevenshteinAutomaton {
  using State = uint32_t;
  const Dfa* dfa;
  State initial_state() const { return dfa->initial_state(); }
  State next_state(State s, uint8_t b) const { return dfa->transition(s, b); }
  bool is_accepting(State s) const { return dfa->distance_is_exact(s); }
  bool is_alive(State s) const { return s != 0; }
};

}  // namespace lumbra::automata
