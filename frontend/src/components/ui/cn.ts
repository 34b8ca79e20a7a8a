import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class names, dropping empty parts; a later utility of the same kind wins. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
