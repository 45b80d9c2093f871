// GPIO: pin levels from configuration and drivers, set/reset registers, edges.
