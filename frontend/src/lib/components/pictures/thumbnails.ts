// The page's one cache of thumbnails, fetched through the connection to the program.
import { runtime } from '../../api/client';
import { ThumbnailCache } from './pictures';

let cache: ThumbnailCache | null = null;

export function thumbnails(): ThumbnailCache {
  cache ??= new ThumbnailCache((id) => runtime().thumbnail(id));
  return cache;
}
