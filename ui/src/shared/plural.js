// Russian words after a count: [one, few, many] as in "1 ответ", "3 ответа", "5 ответов"; 11–14
// take "many", 21 "one", 22 "few".
export function pluralForm(count, [one, few, many]) {
  const n = Math.abs(Math.trunc(Number(count) || 0));
  const tens = n % 100;
  const ones = n % 10;
  if (tens >= 11 && tens <= 14) return many;
  if (ones === 1) return one;
  if (ones >= 2 && ones <= 4) return few;
  return many;
}

// The count and its word: "21 ответ".
export function countText(count, forms) {
  return `${count} ${pluralForm(count, forms)}`;
}
