/*
 * The descriptors that are connections to virtual nodes.
 */

#include <sys/stat.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include "fd_table.h"
#include "real.h"

/* Far more than a program holds open at once: one per key and per user. */
enum { TABLE_SIZE = 256 };

struct entry {
	bool		used;
	int		fd;
	unsigned	index;
	dev_t		dev;	/* identity of the socket, see vhid_lookup_fd */
	ino_t		ino;
};

static struct {
	pthread_mutex_t	mutex;
	struct entry	entries[TABLE_SIZE];
} table = {
	.mutex = PTHREAD_MUTEX_INITIALIZER,
};

/*
 * The table's lock is held with every signal held back. A hook may run in a
 * signal handler of the program (the PIN prompt's write and change the
 * terminal) that interrupted a hook of its own thread: waiting there for the
 * lock that thread holds would hang the program.
 */
static void
lock_table(sigset_t *saved_mask)
{
	sigset_t all;

	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, saved_mask);
	pthread_mutex_lock(&table.mutex);
}

static void
unlock_table(const sigset_t *saved_mask)
{
	pthread_mutex_unlock(&table.mutex);
	pthread_sigmask(SIG_SETMASK, saved_mask, NULL);
}

static bool
identify_fd(int fd, dev_t *dev, ino_t *ino)
{
	struct stat st;

	if (VHID_REAL(fstat)(fd, &st) != 0)
		return (false);
	*dev = st.st_dev;
	*ino = st.st_ino;

	return (true);
}

/* The entry of `fd`, or NULL; the mutex is held. */
static struct entry *
find_entry(int fd)
{
	for (size_t i = 0; i < TABLE_SIZE; i++)
		if (table.entries[i].used && table.entries[i].fd == fd)
			return (&table.entries[i]);

	return (NULL);
}

/* An unused entry, or NULL; the mutex is held. */
static struct entry *
find_free_entry(void)
{
	for (size_t i = 0; i < TABLE_SIZE; i++)
		if (!table.entries[i].used)
			return (&table.entries[i]);

	return (NULL);
}

bool
vhid_register_fd(int fd, unsigned index)
{
	struct entry	*entry;
	dev_t		 dev;
	ino_t		 ino;
	sigset_t	 mask;

	if (!identify_fd(fd, &dev, &ino))
		return (false);

	lock_table(&mask);
	/* A stale entry for the same number is replaced. */
	if ((entry = find_entry(fd)) == NULL)
		entry = find_free_entry();
	if (entry != NULL)
		*entry = (struct entry){ true, fd, index, dev, ino };
	unlock_table(&mask);

	if (entry == NULL) {
		errno = EMFILE;
		return (false);
	}

	return (true);
}

bool
vhid_lookup_fd(int fd, unsigned *index)
{
	struct entry	*entry;
	struct entry	 found = { .used = false };
	dev_t		 dev;
	ino_t		 ino;
	const int	 saved_errno = errno;
	bool		 same;
	sigset_t	 mask;

	lock_table(&mask);
	if ((entry = find_entry(fd)) != NULL)
		found = *entry;
	unlock_table(&mask);

	if (!found.used)
		return (false);

	same = identify_fd(fd, &dev, &ino) && dev == found.dev &&
	    ino == found.ino;
	errno = saved_errno;

	if (!same) {
		lock_table(&mask);
		if ((entry = find_entry(fd)) != NULL && entry->ino == found.ino &&
		    entry->dev == found.dev)
			entry->used = false;
		unlock_table(&mask);
		return (false);
	}

	*index = found.index;

	return (true);
}

void
vhid_forget_fd(int fd)
{
	struct entry	*entry;
	sigset_t	 mask;

	lock_table(&mask);
	if ((entry = find_entry(fd)) != NULL)
		entry->used = false;
	unlock_table(&mask);
}
