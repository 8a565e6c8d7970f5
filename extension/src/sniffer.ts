// Sniffing possible stream manifests: at most 40 addresses a page and 3 at once.

export const MAX_PER_PAGE = 40;
export const AT_ONCE = 3;

export class Sniffer {
  private seen = new Map<number, Set<string>>();
  private queue: { tab: number; url: string }[] = [];
  private running = 0;

  constructor(private sniff: (tab: number, url: string) => Promise<void>) {}

  // Queues an address of a tab's page; false when it was sniffed already or the page's share is used.
  offer(tab: number, url: string): boolean {
    let s = this.seen.get(tab);
    if (!s) {
      s = new Set();
      this.seen.set(tab, s);
    }
    if (s.has(url) || s.size >= MAX_PER_PAGE) return false;
    s.add(url);
    this.queue.push({ tab, url });
    this.pump();
    return true;
  }

  // A new page in the tab starts a new count.
  reset(tab: number): void {
    this.seen.delete(tab);
    this.queue = this.queue.filter((q) => q.tab !== tab);
  }

  private pump(): void {
    while (this.running < AT_ONCE && this.queue.length > 0) {
      const next = this.queue.shift()!;
      this.running++;
      this.sniff(next.tab, next.url)
        .catch(() => {})
        .finally(() => {
          this.running--;
          this.pump();
        });
    }
  }
}
