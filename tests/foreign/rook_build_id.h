// The build hash of a module that stands for another build: the test
// build of rooksqlite3.so in foreign/ compiles this in place of the
// generated one, and the companion must refuse it.
#pragma once
#define ROOK_BUILD_ID "another build"
