/*
 * The descriptors that are connections to virtual nodes.
 */

#include <sys/stat.h>

#include <errno.h>
#include <pthread.h>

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

	if (!identify_fd(fd, &dev, &ino))
		return (false);

	pthread_mutex_lock(&table.mutex);
	/* A stale entry for the same number is replaced. */
	if ((entry = find_entry(fd)) == NULL)
		entry = find_free_entry();
	if (entry != NULL)
		*entry = (struct entry){ true, fd, index, dev, ino };
	pthread_mutex_unlock(&table.mutex);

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

	pthread_mutex_lock(&table.mutex);
	if ((entry = find_entry(fd)) != NULL)
		found = *entry;
	pthread_mutex_unlock(&table.mutex);

	if (!found.used)
		return (false);

	same = identify_fd(fd, &dev, &ino) && dev == found.dev &&
	    ino == found.ino;
	errno = saved_errno;

	if (!same) {
		pthread_mutex_lock(&table.mutex);
		if ((entry = find_entry(fd)) != NULL && entry->ino == found.ino &&
		    entry->dev == found.dev)
			entry->used = false;
		pthread_mutex_unlock(&table.mutex);
		return (false);
	}

	*index = found.index;

	return (true);
}

void
vhid_forget_fd(int fd)
{
	struct entry *entry;

	pthread_mutex_lock(&table.mutex);
	if ((entry = find_entry(fd)) != NULL)
		entry->used = false;
	pthread_mutex_unlock(&table.mutex);
}
