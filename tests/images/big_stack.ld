/* A linker script in the style many boards' projects use, for an image built without the
 * firmware's start-up module: the stack at the top of RAM, 4 KiB of it given by _Min_Stack_Size,
 * below it the data and bss. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}
_estack = ORIGIN(RAM) + LENGTH(RAM);
_Min_Stack_Size = 0x1000;
ENTRY(Reset_Handler)
SECTIONS
{
    .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
    .text : { *(.text*) } > FLASH
    .bss (NOLOAD) : { *(.bss*) } > RAM
    ASSERT(ADDR(.bss) + SIZEOF(.bss) + _Min_Stack_Size <= _estack, "no room for the stack")
}
