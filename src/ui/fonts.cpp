// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// The window's three faces, built into the executable: no font file is opened at run time.
#include <cstddef>

#define HALVORNE_EMBED(sym, file)                                                        \
    __asm__(".section .rodata\n.balign 16\n.global " #sym "\n" #sym ":\n.incbin \"" file \
            "\"\n.global " #sym "_end\n" #sym "_end:\n.byte 0\n.previous\n")

HALVORNE_EMBED(halvorne_font_sans, HALVORNE_FONT_SANS);
HALVORNE_EMBED(halvorne_font_sans_bold, HALVORNE_FONT_SANS_BOLD);
HALVORNE_EMBED(halvorne_font_mono, HALVORNE_FONT_MONO);
