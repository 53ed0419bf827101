"""What every question of the benchmark shares: the rig and its sound
server (rig), the program launched in a folder of its own and watched on
the X server (program, xwin), the sink's monitor recorded and put on the
system clock (recording), beats due against clicks heard (counting), a
process's CPU, memory and wakeups (proc), and the table (table)."""
