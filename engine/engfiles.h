// engfiles.h: the names of the engine's own files in a game directory,
// for the engine and for velmoradm's checks of them. Games in play hold
// files of these names: quivarin_cli_test and velmoradm_test spell them
// out, so that a change here fails there.
#pragma once

// The galaxy between two turns (gstate).
inline constexpr char kStateFile[] = "quivarin.data";
// Held while a turn is played, as the front-end holds velmora.sem.
inline constexpr char kGameLock[] = "quivarin.sem";
// In the game's directory from the moment a turn is decided until all of
// its files are in place: a stopped run is completed by the next.
inline constexpr char kCommitMark[] = "quivarin.commit";
// Where a turn's files are made before they take their places.
inline constexpr char kWorkDir[] = "quivarin.tmp/";
