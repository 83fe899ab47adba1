// Connects the bookkeeping to the rest of the tool; called once before the
// allocation handler is created (createAllocationHandler does it).
#ifndef HNX_BOOK_ENV_H
#define HNX_BOOK_ENV_H

void installBookEnvironment();

#endif
