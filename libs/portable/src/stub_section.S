/* The bin data section of the launcher stub: the 520-byte header with a
   block length of 0 and the default folder. tarnwick-pack build writes the
   header and the block here after linking and grows the section; the link
   script places the section after all others but .rsrc and .reloc, so that
   only those two move. */
    .section .tnwbin, "dr"
    .globl tarnwick_section
tarnwick_section:
    .quad 0
    .fill 512, 1, 0
